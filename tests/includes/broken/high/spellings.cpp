// Other spellings of the headers only the platform may include: each
// compiles, and each is a fault.
#include <qprocess.h>
#include <QtCore/qprocess.h>
#include <QProcessEnvironment>
#include <QtWidgets>
#include "QLocalSocket"
#include <qtcpsocket.h>
#include <sys/../sys/ioctl.h>
#include <x86_64-linux-gnu/sys/mman.h>
#include \
    <QProcess>
#define PROCESS_HEADER <QProcess>
#include PROCESS_HEADER
// A header of QtCore that brings nothing of the kind.
#include <QtCore/qstring.h>
#include <QString>
