/*
 * Keeps EncryptedRequest's block owned through copies. Copy construction goes through assignment,
 * and assignment, setData and the destructor leave the block's allocation to recordblock.
 */
#include "core/EncryptedRequest.h"

QZCL_IMPLEMENT_ANY_RECORD(EncryptedRequest)

EncryptedRequest::EncryptedRequest(const EncryptedRequest& other) : wxObject()
{
    *this = other;
}

EncryptedRequest& EncryptedRequest::operator=(const EncryptedRequest& other)
{
    recordblock::assign(data, length, other.data, other.length);
    connectionId = other.connectionId;
    return *this;
}

EncryptedRequest::~EncryptedRequest()
{
    recordblock::release(data, length);
}

void EncryptedRequest::setData(const void* bytes, int32_t size)
{
    recordblock::assign(data, length, bytes, size);
}
