/*
 * Gives each trace stream its one definition; construction runs top to bottom here.
 */
#include "support/trace_streams.h"

NullWStream g_TraceStartup;
NullWStream g_TraceLifecycle;
NullWStream g_TraceEngine;
NullWStream g_TraceIntake;
NullWStream g_TraceSpareW1;
NullWStream g_TraceSpareW2;
NullStream g_TraceSpareA1;
NullStream g_TraceSpareA2;
