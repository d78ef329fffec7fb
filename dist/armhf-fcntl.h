// glibc 2.28 gave fcntl a second version on 32-bit ARM, which a binary linked against a newer
// glibc takes by default. The launcher's calls, F_GETFD and F_SETPIPE_SZ, do the same under the
// first one, GLIBC_2.4, which every glibc for the architecture has.
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
