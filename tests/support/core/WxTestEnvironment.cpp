// One console application object for the whole unit-test binary, so events
// can be queued on wxTheApp and dispatched with ProcessPendingEvents; and a
// clean slate between tests, so that no test sees another's leftovers.
#include "core/JoinableThread.h"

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
        // Before any test starts a thread.
        JoinableThread::makeLibraryLocks();
    }
    void TearDown() override { wxEntryCleanup(); }
};

// Runs after the test's objects are gone: events its threads posted are
// dispatched to no one of its own, and log records its threads left in the
// library's buffer go to the stderr target instead of the next test's
// capture.
class LeftoverDrain : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (wxTheApp != nullptr)
            wxTheApp->ProcessPendingEvents();
        wxLog::FlushActive();
    }
};

::testing::Environment* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);
const bool drainInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverDrain);
    return true;
}();
}  // namespace
