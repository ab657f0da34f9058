// The module behind Reachability.h: QNetworkInformation's reachability, mapped to the page's
// statuses.
#include <QNetworkInformation>
#include <QObject>

#include "Reachability.h"

namespace {

using namespace ravaviza::hux::reachability;

int mapped(QNetworkInformation::Reachability reachability) {
    switch (reachability) {
        case QNetworkInformation::Reachability::Disconnected:
            return NotReachable;
        case QNetworkInformation::Reachability::Unknown:
            return Unknown;
        default:
            return QNetworkInformation::instance()->transportMedium() ==
                           QNetworkInformation::TransportMedium::Cellular
                       ? ViaWWAN
                       : ViaWiFi;
    }
}

bool startMonitor(QObject* context, const std::function<void(int)>& status) {
    if (!QNetworkInformation::instance() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return false;
    QNetworkInformation* info = QNetworkInformation::instance();
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, context,
                     [status](QNetworkInformation::Reachability r) { status(mapped(r)); });
    status(mapped(info->reachability()));
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) StartFunction ravaviza_hux_reachability_start() {
    return startMonitor;
}
