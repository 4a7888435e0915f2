#include "app/hooks.h"

namespace corvane::app {

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

}  // namespace corvane::app
