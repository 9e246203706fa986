// What the shared library exports: the classes and functions marked
// KELVO_API, nothing else (it is built with hidden visibility and a version
// script, KELVO_0). Programs of this tree that link the static library get
// the same declarations.
#ifndef KELVO_EXPORT_H
#define KELVO_EXPORT_H

#define KELVO_API __attribute__((visibility("default")))
// A member of an exported class that stays inside the library: a private
// template, which the compiler may or may not emit on its own.
#define KELVO_LOCAL __attribute__((visibility("hidden")))

#endif
