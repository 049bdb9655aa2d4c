// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the appliance's board-control driver, for the test VM only.
 *
 * Provides a GPIO chip of 64 lines at base 0 whose levels live in memory,
 * so that the fan tools meet the kernel's own sysfs GPIO code, and the
 * board-model entry /proc/sysboard/boardmodel.  Both the model text and
 * the level that line 42 reads as an input can be changed at run time
 * through /sys/module/vmboard/parameters/.
 *
 * The parameter fan_record keeps, in order, every change of direction or
 * level that the kernel asks of the fan lines 45 and 46, one word each:
 * "o45=1" (made an output at that level), "s45=0" (level set), "i45" (made
 * an input).  Any write to it empties it.  A glitch that lasts one call is
 * invisible in the levels afterwards, so the tests judge the sequence.
 *
 * A slow bus: with slow_line set to a line and slow_ms to a time, a level
 * set on that line takes effect at once and then keeps its writer in the
 * kernel for that long, as an expander on a stuck bus would.
 */
#include <linux/delay.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>

#define VMBOARD_NGPIO 64
#define VMBOARD_FAN_INT 42
#define VMBOARD_FAN_MAX 45
#define VMBOARD_FAN_MIN 46
/* "o45=1 " is six bytes: a full record stays well inside a sysfs page. */
#define VMBOARD_RECORD_LEN 256

static char model[64] = "KRV-PX";
module_param_string(model, model, sizeof(model), 0644);
MODULE_PARM_DESC(model, "first line of /proc/sysboard/boardmodel");

static int fan_int_level;
module_param(fan_int_level, int, 0644);
MODULE_PARM_DESC(fan_int_level, "level that line 42 reads while it is an input");

static int slow_line = -1;
module_param(slow_line, int, 0644);
MODULE_PARM_DESC(slow_line, "line whose level writes keep their writer waiting slow_ms (-1: none)");

static int slow_ms;
module_param(slow_ms, int, 0644);
MODULE_PARM_DESC(slow_ms, "how long a level write to slow_line keeps its writer, in ms");

static DEFINE_SPINLOCK(vmboard_lock);
static DECLARE_BITMAP(vmboard_level, VMBOARD_NGPIO);
static DECLARE_BITMAP(vmboard_is_out, VMBOARD_NGPIO);

struct vmboard_event {
	u8 line;
	char kind;	/* 'o', 's' or 'i' */
	u8 value;
	pid_t pid;	/* the process that asked (sysfs writes come in its context) */
};

/* Both under vmboard_lock, with the levels, so that the order is theirs. */
static struct vmboard_event vmboard_record[VMBOARD_RECORD_LEN];
static unsigned int vmboard_recorded;
static unsigned int vmboard_lost;

/* Called with vmboard_lock held. */
static void vmboard_note(unsigned int off, char kind, int value)
{
	struct vmboard_event *e;

	if (off != VMBOARD_FAN_MAX && off != VMBOARD_FAN_MIN)
		return;
	if (vmboard_recorded == VMBOARD_RECORD_LEN) {
		vmboard_lost++;
		return;
	}
	e = &vmboard_record[vmboard_recorded++];
	e->line = off;
	e->kind = kind;
	e->value = value ? 1 : 0;
	e->pid = in_task() ? task_tgid_nr(current) : 0;
}

static int fan_record_get(char *buffer, const struct kernel_param *kp)
{
	unsigned long flags;
	unsigned int i;
	int len = 0;

	spin_lock_irqsave(&vmboard_lock, flags);
	for (i = 0; i < vmboard_recorded; i++) {
		const struct vmboard_event *e = &vmboard_record[i];
		const char *sep = i ? " " : "";

		if (e->kind == 'i')
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%si%u",
					 sep, e->line);
		else
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%c%u=%u",
					 sep, e->kind, e->line, e->value);
	}
	/* A record that overflowed must not pass for a complete one. */
	if (vmboard_lost)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "%slost=%u",
				 vmboard_recorded ? " " : "", vmboard_lost);
	spin_unlock_irqrestore(&vmboard_lock, flags);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static int fan_record_reset(const char *val, const struct kernel_param *kp)
{
	unsigned long flags;

	spin_lock_irqsave(&vmboard_lock, flags);
	vmboard_recorded = 0;
	vmboard_lost = 0;
	spin_unlock_irqrestore(&vmboard_lock, flags);
	return 0;
}

static const struct kernel_param_ops fan_record_ops = {
	.set = fan_record_reset,
	.get = fan_record_get,
};
module_param_cb(fan_record, &fan_record_ops, NULL, 0644);
MODULE_PARM_DESC(fan_record, "directions and levels asked of lines 45 and 46; a write empties it");

/* The soak reads the record as it grows: a read and a separate write to
 * empty it would lose what came between them, so this one does both
 * under the lock. */
static int fan_record_take_get(char *buffer, const struct kernel_param *kp)
{
	unsigned long flags;
	unsigned int i;
	int len = 0;

	spin_lock_irqsave(&vmboard_lock, flags);
	for (i = 0; i < vmboard_recorded; i++) {
		const struct vmboard_event *e = &vmboard_record[i];
		const char *sep = i ? " " : "";

		/* Room is kept for the lost count and the newline. */
		if (len > PAGE_SIZE - 32)
			break;
		if (e->kind == 'i')
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%si%u@%d",
					 sep, e->line, e->pid);
		else
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%c%u=%u@%d",
					 sep, e->kind, e->line, e->value, e->pid);
	}
	/* What did not fit stays for the next read. */
	memmove(vmboard_record, vmboard_record + i,
		(vmboard_recorded - i) * sizeof(vmboard_record[0]));
	vmboard_recorded -= i;
	if (vmboard_lost)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "%slost=%u",
				 len ? " " : "", vmboard_lost);
	vmboard_lost = 0;
	spin_unlock_irqrestore(&vmboard_lock, flags);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops fan_record_take_ops = {
	.set = fan_record_reset,
	.get = fan_record_take_get,
};
module_param_cb(fan_record_take, &fan_record_take_ops, NULL, 0444);
MODULE_PARM_DESC(fan_record_take, "the record as fan_record gives it, each entry with @PID of its writer, emptied by the read");

static int vmboard_get_direction(struct gpio_chip *gc, unsigned int off)
{
	return test_bit(off, vmboard_is_out) ? GPIO_LINE_DIRECTION_OUT
					     : GPIO_LINE_DIRECTION_IN;
}

/* A chip that fails to change a line's direction (the simulation's
 * gpio/failN): the line stays as it was. */
static int fail_direction = -1;
module_param(fail_direction, int, 0644);
MODULE_PARM_DESC(fail_direction, "line whose direction changes fail with EIO (-1: none)");

static int vmboard_direction_input(struct gpio_chip *gc, unsigned int off)
{
	unsigned long flags;

	if ((int)off == READ_ONCE(fail_direction))
		return -EIO;

	spin_lock_irqsave(&vmboard_lock, flags);
	clear_bit(off, vmboard_is_out);
	vmboard_note(off, 'i', 0);
	spin_unlock_irqrestore(&vmboard_lock, flags);
	return 0;
}

static int vmboard_direction_output(struct gpio_chip *gc, unsigned int off,
				    int value)
{
	unsigned long flags;

	if ((int)off == READ_ONCE(fail_direction))
		return -EIO;

	spin_lock_irqsave(&vmboard_lock, flags);
	assign_bit(off, vmboard_level, value);
	set_bit(off, vmboard_is_out);
	vmboard_note(off, 'o', value);
	spin_unlock_irqrestore(&vmboard_lock, flags);
	return 0;
}

/* Only line 42 has something driving it; other inputs read low. */
static int vmboard_get(struct gpio_chip *gc, unsigned int off)
{
	if (test_bit(off, vmboard_is_out))
		return test_bit(off, vmboard_level) ? 1 : 0;
	if (off == VMBOARD_FAN_INT)
		return READ_ONCE(fan_int_level) ? 1 : 0;
	return 0;
}

static void vmboard_set(struct gpio_chip *gc, unsigned int off, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&vmboard_lock, flags);
	assign_bit(off, vmboard_level, value);
	vmboard_note(off, 's', value);
	spin_unlock_irqrestore(&vmboard_lock, flags);
	/* The sysfs value write comes here in process context, free to sleep. */
	if ((int)off == READ_ONCE(slow_line) && READ_ONCE(slow_ms) > 0)
		msleep(READ_ONCE(slow_ms));
}

/* A board that refuses its lines to requesters (the simulation's
 * gpio/refuse_export): an export then fails with EINVAL. */
static bool refuse_request;
module_param(refuse_request, bool, 0644);
MODULE_PARM_DESC(refuse_request, "refuse every request of a line, as a sysfs export makes");

static int vmboard_request(struct gpio_chip *gc, unsigned int off)
{
	return READ_ONCE(refuse_request) ? -EINVAL : 0;
}

static struct gpio_chip vmboard_chip = {
	.label = "vmboard",
	.owner = THIS_MODULE,
	.base = 0,
	.ngpio = VMBOARD_NGPIO,
	.can_sleep = false,
	.request = vmboard_request,
	.get_direction = vmboard_get_direction,
	.direction_input = vmboard_direction_input,
	.direction_output = vmboard_direction_output,
	.get = vmboard_get,
	.set = vmboard_set,
};

static int boardmodel_show(struct seq_file *m, void *v)
{
	size_t len;

	kernel_param_lock(THIS_MODULE);
	/* A value written through sysfs keeps its newline; show one line. */
	len = strcspn(model, "\n");
	seq_printf(m, "%.*s\n", (int)len, model);
	kernel_param_unlock(THIS_MODULE);
	return 0;
}

static struct proc_dir_entry *sysboard_dir;

static int __init vmboard_init(void)
{
	int ret;

	sysboard_dir = proc_mkdir("sysboard", NULL);
	if (!sysboard_dir)
		return -ENOMEM;
	if (!proc_create_single("boardmodel", 0444, sysboard_dir,
				boardmodel_show)) {
		remove_proc_subtree("sysboard", NULL);
		return -ENOMEM;
	}
	ret = gpiochip_add_data(&vmboard_chip, NULL);
	if (ret)
		remove_proc_subtree("sysboard", NULL);
	return ret;
}

static void __exit vmboard_exit(void)
{
	gpiochip_remove(&vmboard_chip);
	remove_proc_subtree("sysboard", NULL);
}

module_init(vmboard_init);
module_exit(vmboard_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board-control stand-in for the fan tools' VM tests");
