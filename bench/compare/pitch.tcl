# F0 of WAV files by Snack's ESPS method: tclsh pitch.tcl STEP FLOOR CEILING IN OUT [IN OUT ...]
# Each OUT gets one F0 per frame (0 = unvoiced).
package require sound
set argv [lassign $argv step floor ceiling]
snack::sound s
foreach {in out} $argv {
  s read $in
  set f [open $out w]
  foreach frame [s pitch -method esps -framelength $step -minpitch $floor -maxpitch $ceiling] {
    puts $f [lindex $frame 0]
  }
  close $f
}
