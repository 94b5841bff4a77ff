#pragma once

// Everything of the stack's value types in one include.

#include "opcua/builtin_type.h"
#include "opcua/cast.h"
#include "opcua/constants.h"
#include "opcua/data_value.h"
#include "opcua/datetime.h"
#include "opcua/diagnostic_info.h"
#include "opcua/extension_object.h"
#include "opcua/guid.h"
#include "opcua/node_id.h"
#include "opcua/ns0_ids.h"
#include "opcua/qualified_name.h"
#include "opcua/result.h"
#include "opcua/status_code.h"
#include "opcua/status_codes.h"
#include "opcua/ua_string.h"
#include "opcua/variant.h"
