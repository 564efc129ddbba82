// Records what a provider's on_delta saw, one line per event.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "model/provider.h"

namespace brinvel::testing {

struct Recorder {
  std::vector<std::string> events;
  DeltaCallback callback() {
    return [this](const StreamEvent& e) {
      if (auto* t = std::get_if<StreamText>(&e)) events.push_back("text:" + std::string(t->text));
      if (auto* t = std::get_if<StreamThinking>(&e)) events.push_back("thinking:" + std::string(t->text));
      if (auto* t = std::get_if<StreamToolStart>(&e)) events.push_back("tool:" + t->id + ":" + t->name);
    };
  }
};

}  // namespace brinvel::testing
