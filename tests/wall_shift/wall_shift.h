/* Moves the wall clock of one process, and only the wall clock: gettimeofday, time and clock_gettime of
 * CLOCK_REALTIME (and its coarse form) read the true time plus a shift; every other clock is untouched.
 *
 * Two ways to use it:
 * - preloaded (LD_PRELOAD=libqor_wall_shift.so) into a program that knows nothing of it: the shift is the
 *   signed 64-bit number of milliseconds stored at the start of the file that QOR_WALL_SHIFT_FILE names,
 *   read again at every call, so another process moves the clock by rewriting that file;
 * - linked into a test program, which moves its own clock with qor_wall_shift_set.
 */
#ifndef QOR_TESTS_WALL_SHIFT_WALL_SHIFT_H_
#define QOR_TESTS_WALL_SHIFT_WALL_SHIFT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the shift of this process's wall clock in milliseconds (when no shift file is in use). */
void qor_wall_shift_set(int64_t ms);
/* The shift in force, in milliseconds. */
int64_t qor_wall_shift_get(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_TESTS_WALL_SHIFT_WALL_SHIFT_H_ */
