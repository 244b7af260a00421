#!/usr/bin/env bash
# The simulator knows no plant and no module: no source of halsim includes a plant's
# header or the gearbox's (plants tell the SVG what they look like through lane_look.h).
# Usage: halsim_includes_no_plant.sh SOURCE_DIR
set -uo pipefail
found=$(grep -nE '^#include [<"]([a-z_]*_plant|plant_[a-z_]*|vantor_[a-z_]*|lubrication_[a-z_]*)\.h[>"]' \
    "$1"/sim/halsim/*.cpp "$1"/sim/halsim/*.h)
if [ -n "$found" ]; then
    echo "halsim includes a plant's or a module's header:" >&2
    echo "$found" >&2
    exit 1
fi
