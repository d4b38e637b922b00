#include "core/ListReverseClientsAckPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ListReverseClientsAckPayload)

ListReverseClientsAckPayload::ListReverseClientsAckPayload(const ListReverseClientsAckPayload& other) : wxObject()
{
    *this = other;
}

ListReverseClientsAckPayload& ListReverseClientsAckPayload::operator=(const ListReverseClientsAckPayload& other)
{
    serverSerial = other.serverSerial.Clone();
    clients = other.clients.Clone();
    return *this;
}
