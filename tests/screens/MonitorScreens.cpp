// The stream monitor's capture window and the application monitor, with sample traffic.
#include "ScreenRegistry.h"
#include "bytescope/tests/SampleCaptureWindow.h"
#include "socketlist/tests/SocketlistSamples.h"

TARVELLE_SCREEN("bytescope-capture-window") { return new tarvelle::test::SampleCaptureWindowScreen(); }

TARVELLE_SCREEN("socketlist-monitor-window") { return tarvelle::test::sampleMonitorWindow(); }
