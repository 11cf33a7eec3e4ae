// Stands in for a subsystem of the library that has no sources yet.
