# Sourced by the scripts that start the server: puts its heap on huge pages
# (about half the load time of a large snapshot) unless GLIBC_TUNABLES
# already says otherwise.
case ":${GLIBC_TUNABLES:-}:" in
  *:glibc.malloc.hugetlb=*) ;;
  *) export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" ;;
esac
