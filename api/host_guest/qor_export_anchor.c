/* The shared library's own translation unit: the exported functions live in the static core library,
   which is linked whole; this file only gives the target a source of its own. */
int qor_export_anchor_unused_;
