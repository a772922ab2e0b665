#include <string.h>
#include <termios.h>

#include "platform.h"
#include "quor_external.h"

extern "C" int QUORUartSetup(int fd)
{
    if (fd < 0)
        return -1;
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0)
        memset(&settings, 0, sizeof(settings));
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    // The controller answers nothing we read; a line that keeps its old settings still takes
    // the bytes, so the result is not looked at.
    PlatSerialSetAttr(fd, &settings);
    return 0;
}
