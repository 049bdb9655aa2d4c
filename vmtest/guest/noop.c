/* The smallest C program: what starting and ending a process costs, for
 * comparison with the tools' own times in the VM rig. */
int main(void)
{
	return 0;
}
