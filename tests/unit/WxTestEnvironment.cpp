// One console application object for the whole unit-test binary, so events
// can be queued on wxTheApp and dispatched with ProcessPendingEvents.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

namespace {
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        wxApp::SetInstance(new wxAppConsole());
        int argc = 1;
        static char name[] = "qzcl_unit_tests";
        char* argv[] = {name, nullptr};
        ASSERT_TRUE(wxEntryStart(argc, argv));
        // Keep the library's own log output out of test results.
        delete wxLog::SetActiveTarget(new wxLogStderr());
    }
    void TearDown() override { wxEntryCleanup(); }
};

::testing::Environment* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);
}  // namespace
