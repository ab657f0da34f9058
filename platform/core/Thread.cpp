#include "Thread.h"

#include <pthread.h>

namespace ravaviza::core {

std::string shortThreadName(std::string_view label, std::size_t max) {
    // A part past the first two (which name the maker) keeps its head where five bytes of it
    // fit, so that "com.velmora.remote.gcdsocket" ("remot.gcdsocket") and "com.velmora.gcdsocket"
    // ("gcdsocket") stay apart.
    constexpr std::size_t kHeadKept = 5;
    for (int part = 0; label.size() > max; ++part) {
        const auto sep = label.find_first_of("._-");
        if (sep == std::string_view::npos || sep + 1 >= label.size())
            return std::string(label.substr(label.size() - max));
        const std::string_view rest = label.substr(sep);  // from the separator on
        if (part >= 2 && rest.size() + kHeadKept <= max)
            return std::string(label.substr(0, max - rest.size())) + std::string(rest);
        label.remove_prefix(sep + 1);
    }
    return std::string(label);
}

void nameThisThread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), shortThreadName(name).c_str());
}

}  // namespace ravaviza::core
