// Carries control changes from download threads to the UI thread, in order: the queue woken through
// Qt's event loop.
#pragma once

#include <QObject>

#include "program/ui_queue.h"

namespace kestrane {

class UiBridge : public QObject, public UiQueue {
    Q_OBJECT
public:
    explicit UiBridge(QObject* parent = nullptr);

private:
    void drainQueued() { drain(); }
};

}  // namespace kestrane
