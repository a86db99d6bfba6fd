# F0 of each WAV file named in a list, by Praat's autocorrelation method.
# For each input NAME.wav: OUT/NAME.f0 (one F0 per frame, 0 = unvoiced) and OUT/NAME.t1 (first frame time).
form Pitch of many files
  sentence List files.txt
  sentence Out ./
  real Step 0.005
  real Floor 71
  real Ceiling 800
endform
files = Read Strings from raw text file: list$
n = Get number of strings
for i to n
  selectObject: files
  path$ = Get string: i
  name$ = replace_regex$(path$, "^.*/", "", 1)
  name$ = replace_regex$(name$, "\.[^.]*$", "", 1)
  sound = Read from file: path$
  pitch = To Pitch: step, floor, ceiling
  t1 = Get time from frame number: 1
  matrix = To Matrix
  column = Transpose
  Save as headerless spreadsheet file: out$ + name$ + ".f0"
  writeFileLine: out$ + name$ + ".t1", fixed$(t1, 6)
  removeObject: sound, pitch, matrix, column
endfor
