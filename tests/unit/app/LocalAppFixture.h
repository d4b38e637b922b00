#pragma once
// The application's own handlers bound on the test's application, over a
// configuration file in a private directory.
#include "app/LocalApplication.h"
#include "core/ConfigStore.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceHandlers.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/filename.h>

#include <cstdlib>
#include <fstream>
#include <string>

class LocalAppFixture : public ::testing::Test, public LocalApplication {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzcl-app-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/client.ini";
    }
    void TearDown() override
    {
        unbindHandlers();
        configStore().close(false);
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    }
    // Writes the file, opens the store on it and binds the handlers.
    void openAndBind(const std::string& fileText)
    {
        std::ofstream(path.ToStdString()) << fileText;
        configStore().open(ConfigStore::choose(path, ""));
        app_ = wxTheApp;
        bindHandlers();
    }

    wxString dir;
    wxString path;
};
