// The output-file policy for the files halsim writes: a regular file is written as a
// hidden temporary file beside it and renamed into place when it is complete.
#pragma once

#include <string>

namespace halsim {

// The temporary a regular file is written as: ".NAME.halsim-XXXXXX" in the same folder,
// so that the rename stays within one file system. Its X's are for mkostemp.
std::string temporary_template_for(const std::string &path);

// Puts a closed temporary in place of path, or removes it: a file that failed is kept
// only when what was written is worth more than the old file. False with *error set
// when the rename fails (the temporary is removed then too).
bool settle_temporary(const std::string &temporary, const std::string &path, bool failed,
                      bool keep_failed, std::string *error);

class LineOutput;

// The outputs written through a temporary now, for a signal that ends halsim: a sample
// file keeps the whole lines it holds and goes into place, a trace file's temporary goes
// away, so that no temporary outlives halsim. Registering blocks signals for the moment
// the list changes; settling is safe in a signal handler.
void register_output(LineOutput *output);
void unregister_output(LineOutput *output);
// Writes "halsim: kept PATH as written so far" on fd for each file kept.
void settle_outputs_on_signal(int fd);

}  // namespace halsim
