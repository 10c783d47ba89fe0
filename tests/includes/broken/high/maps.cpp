#include "high/a.h"
#include <sys/mman.h>
#include <QProcess>
#include <QtCore/QProcess>
#include <QtCore>
#include <xcb/xcb.h>
