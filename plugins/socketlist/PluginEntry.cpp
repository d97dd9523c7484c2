// The shared object carries the whole library: the loader class and its
// plug-in metadata come from there.
