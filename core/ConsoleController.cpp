/*
 * Shows message-box requests as log messages: the constructor binds both handlers on the
 * application object, and stop() or destruction unbinds them. Each handler logs the text of the
 * event's MessageBoxEvent payload.
 */
#include "core/ConsoleController.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"

ConsoleController::ConsoleController(const wxString& name, Application* application, int admin)
    : name_(name), application_(application), admin_(admin)
{
    subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

ConsoleController::~ConsoleController()
{
    stop();
}

const std::vector<EventBinding<ConsoleController>>& ConsoleController::bindings()
{
    static const std::vector<EventBinding<ConsoleController>> table = {
        {ID_SHOW_MESSAGE, &ConsoleController::handleDisplaySingleMessageBox},
        {ID_SHOW_COALESCABLE_MESSAGE, &ConsoleController::handleDisplayCoalescableMessageBox},
    };
    return table;
}

void ConsoleController::stop()
{
    subscription_.reset();
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    if (eventbus::takePayload(event, box))
        wxLogMessage("%s", box.text);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (eventbus::takePayload(event, box))
        wxLogMessage("%s", box.text);
}
