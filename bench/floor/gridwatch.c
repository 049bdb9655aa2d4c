/* Floor of a whole `gridwatch NODE` run on a UPS that answers at once: the
   node opened and its vendor checked, the UPS lock taken at the first try,
   the status and charge queries sent and collected, each report line
   written as soon as it is known.  The UPS hears the same as from the tool,
   and the floor makes the tool's hiddev calls but one: the HIDIOCGUCODE
   that the tool issues before setting each command byte (3 for Q1, 5 for
   "Bl ?", 8 a run), which sends nothing and, on the main path, changes
   nothing. */
#include <linux/hiddev.h>
#include <sys/ioctl.h>

#include "floor.h"

/* Sends CMD (LEN bytes) as output report 0's values, zero-filled to ten.
   Returns 0 when the report went out, -1 otherwise. */
static int send_command(int fd, const char *cmd, int len)
{
	struct hiddev_usage_ref ref;
	struct hiddev_report_info info;
	int i;

	memset(&ref, 0, sizeof ref);
	ref.report_type = HID_REPORT_TYPE_OUTPUT;
	for (i = 0; i < 10; i++) {
		ref.usage_index = (unsigned)i;
		ref.value = i < len ? (unsigned char)cmd[i] : 0;
		if (ioctl(fd, HIDIOCSUSAGE, &ref) == -1)
			return -1;
	}
	memset(&info, 0, sizeof info);
	info.report_type = HID_REPORT_TYPE_OUTPUT;
	info.num_fields = 1;
	return ioctl(fd, HIDIOCSREPORT, &info) == -1 ? -1 : 0;
}

/* Waits the reply's second, drops the queued events and collects the
   input values' low bytes into REPLY (64 bytes), up to the last CR.
   Returns the reply's length. */
static int collect_reply(int fd, char *reply)
{
	struct hiddev_report_info info;
	struct hiddev_usage_ref ref;
	unsigned char drain[520];
	int n = 0, end = 0;
	unsigned f, u;

	sleep(1);
	(void)!read(fd, drain, sizeof drain);
	memset(&info, 0, sizeof info);
	info.report_type = HID_REPORT_TYPE_INPUT;
	info.report_id = HID_REPORT_ID_FIRST;
	while (ioctl(fd, HIDIOCGREPORTINFO, &info) >= 0) {
		for (f = 0; f < info.num_fields; f++) {
			memset(&ref, 0, sizeof ref);
			for (u = 0; u < 64; u++) {
				ref.report_type = HID_REPORT_TYPE_INPUT;
				ref.report_id = info.report_id;
				ref.field_index = f;
				ref.usage_index = u;
				if (ioctl(fd, HIDIOCGUSAGE, &ref) < 0 || (ref.value & 0xff) == 0 || n >= 64)
					continue;
				reply[n++] = (char)(ref.value & 0xff);
				if ((ref.value & 0xff) == '\r')
					end = n;
			}
		}
		info.report_id |= HID_REPORT_ID_NEXT;
	}
	return end;
}

int main(int argc, char **argv)
{
	struct hiddev_devinfo dev;
	char reply[64], line[32];
	int fd, lock;

	if (argc < 2)
		return 1;
	fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	memset(&dev, 0, sizeof dev);
	if (fd < 0 || ioctl(fd, HIDIOCGDEVINFO, &dev) < 0 || dev.vendor != 0x0590)
		return 1;
	lock = open("/var/lock/pwrd.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0)
		return 1;

	if (send_command(fd, "Q1\r", 3) != 0 || collect_reply(fd, reply) != 47)
		return 1;
	if (reply[38] == '1')
		strcpy(line, "STATUS : ONBATTERY\n");
	else if (reply[38] == '0')
		strcpy(line, "STATUS : ONLINE\n");
	else
		strcpy(line, "STATUS : UNKNOWN\n");
	if (write(1, line, strlen(line)) < 0)
		return 1;

	if (send_command(fd, "Bl ?\r", 5) != 0 || collect_reply(fd, reply) != 4)
		return 1;
	memcpy(line, "BCHARGE : ", 10);
	memcpy(line + 10, reply, 4);
	line[14] = '\n';
	return write(1, line, 15) == 15 ? 0 : 1;
}
