// The ancestor chain as the JSON document the host receives. Texts go through the calling
// thread's ANSI code page on the way in and on the way back to UTF-16.
#pragma once

#include <json/value.h>

#include "engine/json_print.h"
#include "engine/process_item.h"

// Sets the thirteen members of one chain entry on `object`. Throws CodePageError when a text
// cannot be converted.
void AddProcessJson(const ProcessItem& item, Json::Value& object);
