#include "config.h"

namespace brinvel {

ServiceOrigins& service_origins() {
  static ServiceOrigins origins;
  return origins;
}

}  // namespace brinvel
