#include "realtime/openai_session.h"

#include <QThread>

#include "realtime/orvel_realtime.h"

namespace orvel {

OpenAISessionRun::~OpenAISessionRun() {
  // A thread that never ended keeps its client; deleting it would crash (parts does the same).
  if (parts.thread && !parts.thread->isFinished()) return;
  delete client;
  client = nullptr;
}

bool OpenAISessionRun::shut_down(std::chrono::milliseconds budget) {
  if (client) {
    try {
      client->stop();
    } catch (...) {
    }
  }
  return parts.shut_down(budget);
}

}  // namespace orvel
