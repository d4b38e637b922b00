#include "core/ConsoleController.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"

ConsoleController::ConsoleController(const wxString& name, Application* application, int admin)
    : name_(name), application_(application), admin_(admin)
{
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this, ID_SHOW_MESSAGE);
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                   ID_SHOW_COALESCABLE_MESSAGE);
}

ConsoleController::~ConsoleController()
{
    stop();
}

void ConsoleController::stop()
{
    if (!wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this, ID_SHOW_MESSAGE);
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                     ID_SHOW_COALESCABLE_MESSAGE);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (eventbus::takePayload(event, box))
        wxLogMessage("%s", box.text);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (eventbus::takePayload(event, box))
        wxLogMessage("%s", box.text);
}
