// Matrix instrument models. Until each family has its own model, a matrix instrument answers
// its identity only.
#include "identity_instrument.h"
#include "model_registry.h"

namespace sim {

std::unique_ptr<Instrument> MakeMatrixInstrument(const std::string &model, const Json &config) {
    static const char *const kModels[] = {"QL710", "QL710B", "QL711", "QL712",
                                          "QL713", "QL713B", "QL713H"};
    for (const char *m : kModels)
        if (model == m) return std::make_unique<IdentityInstrument>(config);
    return nullptr;
}

}  // namespace sim
