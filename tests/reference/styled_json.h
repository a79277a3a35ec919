// Any JsonCpp value printed in the styled layout (three-space indentation, members sorted by
// key, short arrays of scalars on one line, a final line feed) with the module's byte-wise
// string escaping (engine/json_print.h). The module writes its documents directly; this
// printer is the reference they are held to, built into the tests only.
#pragma once

#include <string>

#include <json/value.h>

#include "engine/json_print.h"

namespace vex {

// The whole document; "null\n" for a null root.
std::string PrintJson(const Json::Value& root, const LeadByteSet* leadBytes = nullptr);

}  // namespace vex
