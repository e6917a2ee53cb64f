// Calls whose arguments do not fit a method's parameters are refused in Python's own words, never
// with pybind11's list of accepted signatures ("incompatible function arguments ...").
//
// The bindings take every parameter as any object (Loose<T>, arguments.h) and check its type and
// range in the method body, naming the parameter. What is left for pybind11's argument matching
// to refuse is the shape of a call, and that is checked here first, with the texts CPython gives
// for its own functions (TypeError):
//   "<name>() got an unexpected keyword argument '<keyword>'"
//   "<name>() got multiple values for argument '<parameter>'"
//   "<name>() takes at most <n> arguments (<m> given)"   ("takes no arguments" for n = 0)
//   "<name>() missing required argument '<parameter>'"
//   "<name>() must be called on an instance of <class>, got <type>"   (taken from the class)
// where <name> is the method's name, or the class's name for __init__. A call that still fails
// pybind11's matching after that (a parameter not taken as any object) is refused with TypeError
// "<name>() got an argument of a type it does not take", without the signature dump.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlix::python {

// Puts a guard in front of every function of the bound class `cls` (its methods, static methods
// and __init__; other special methods and properties are left alone): the guard checks the shape
// of each call against the parameters registered with pybind11 (names, defaults) and calls the
// original function when it fits. The guard keeps the original's name and docstring. Call it
// once per class, after every method is defined. Needs the interpreter lock.
void GuardArgumentMatching(pybind11::handle cls);

}  // namespace vorlix::python
