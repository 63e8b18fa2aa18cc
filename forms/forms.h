// A small form layer over the Win32 wide-character API: an application
// object, forms built from a layout resource, the few controls the program
// uses, and the error box.
#pragma once

#include "forms/application.h"
#include "forms/controls.h"
#include "forms/error_box.h"
#include "forms/form.h"
