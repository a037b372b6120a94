// The layer calls of psdfilter._psdfilter (layers_binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

void addLayerCalls(pybind11::module_& m);
