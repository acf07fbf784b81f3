#include "session/exchange_lock.h"

namespace kelvor {
namespace {
std::recursive_mutex gExchangeLock;
}

std::recursive_mutex &ExchangeLock() { return gExchangeLock; }

}  // namespace kelvor
