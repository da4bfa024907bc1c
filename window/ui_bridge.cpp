/*
 * Wakes the queue by posting drainQueued through Qt's event loop, so drain runs on this object's
 * thread.
 */
#include "window/ui_bridge.h"

#include <QMetaObject>

namespace kestrane {

UiBridge::UiBridge(QObject* parent)
    : QObject(parent),
      UiQueue([this] { QMetaObject::invokeMethod(this, &UiBridge::drainQueued, Qt::QueuedConnection); }) {}

}  // namespace kestrane
