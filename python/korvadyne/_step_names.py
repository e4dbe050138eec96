"""Step names: as a pipeline holds them and reads them back, and as add_step takes them."""

# A step's name as a pipeline holds it and reads it back.
Name = str | bytes
# A step's name as add_step takes it.
GivenName = str | bytes | bytearray
