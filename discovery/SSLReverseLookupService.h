#pragma once

#include "discovery/ReverseLookupService.h"

// The TLS twin of the reverse listener, on "/General/SSLReverseLookupPort".
class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application);
    ~SSLReverseLookupService() override;
};
