#pragma once
// The capture studio's dictation runs on local speech-to-text: the engine the chat feature asks
// for once it is installed at start-up.
#include "features/chat/capture_studio.h"

#include <memory>

namespace corvane::transcribe {

// Transcribes a dictation clip with the speech model of the job's quality, its language and
// prompt; its progress lines go nowhere (the page shows the button's own state instead).
std::shared_ptr<chat::SpeechToText> make_dictation_engine();

}  // namespace corvane::transcribe
