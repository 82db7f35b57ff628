// Defines one global integer, zero at start, and nothing more.
int qvz_desktop_core_anchor = 0;
