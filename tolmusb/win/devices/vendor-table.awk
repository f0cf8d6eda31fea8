# Writes the C++ rows of the vendor-name table from the vendor section of a
# usb.ids list: the lines "<4 hex digits>  <name>" before the device classes.
/^# List of known device classes/ { exit }
/^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]  / {
  id = substr($0, 1, 4)
  if (id == "0000") next
  name = substr($0, 7)
  gsub(/\\/, "\\\\", name)
  gsub(/"/, "\\\"", name)
  gsub(/\?/, "\\?", name)
  printf "    {0x%s, \"%s\"},\n", id, name
}
