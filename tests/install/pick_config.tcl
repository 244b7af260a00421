# Plays a user at LinuxCNC's configuration picker, its own pickconfig.tcl run by wish: once
# the picker waits for a choice, the configuration PICK (an INI file's path as the picker
# lists it) is selected and OK pressed, and each question the picker asks (copy the
# configuration to your home folder?) is answered with its first button, "Yes" or "OK".
# Prints the picker's top-level entries to stderr and, as the picker does, the INI file to
# run to stdout. Exits 3 when the picker does not offer PICK. With SCREENSHOT, the picker's
# window with PICK chosen is saved there (ImageMagick's import) before OK is pressed.
# Usage: wish pick_config.tcl PICKCONFIG_TCL PICK [SCREENSHOT]
lassign $argv picker pick screenshot
set argv {}

proc tk_dialog {window title text args} {
    puts stderr "pick_config: the picker asks \"$title\": $text"
    return 0
}

proc choose {} {
    foreach node [$::tree nodes root] {
        puts stderr "pick_config: the picker lists \"[$::tree itemcget $node -text]\" ($node)"
    }
    if {![$::tree exists $::pick]} {
        puts stderr "pick_config: the picker does not offer $::pick"
        exit 3
    }
    # As the picker shows the configuration chosen last time: its branch open, the others closed.
    minimal_tree $::pick
    $::tree opentree [$::tree parent $::pick] 0
    update
    $::tree selection set $::pick
    node_clicked
    if {$::screenshot ne ""} {
        update
        exec import -window [wm frame .] $::screenshot
    }
    button_pushed OK
}

# The picker's last step waits for the user's choice: the choice is made in that wait.
rename vwait picker_vwait
proc vwait {name} {
    after 200 choose
    picker_vwait $name
}

source $picker
