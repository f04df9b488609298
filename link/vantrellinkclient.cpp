#include "vantrellinkclient.h"

const QString VantrelLinkClient::kDefaultCloudHost = QStringLiteral("relay.vantrel.net");
GuardedValue<QString> VantrelLinkClient::cloudHost{VantrelLinkClient::kDefaultCloudHost};
