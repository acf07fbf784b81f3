#pragma once

#include "instrument.h"

namespace sim {

// An instrument the library knows by name only (SMU, CVIV, PGU): it answers "*IDN?" and
// nothing else.
class IdentityInstrument : public Instrument {
public:
    explicit IdentityInstrument(const Json &config) : Instrument(config) {}

protected:
    void Handle(std::string_view message) override;
};

}  // namespace sim
