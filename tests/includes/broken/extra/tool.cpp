// A folder the layout table does not list.
#include <QProcess>
