/* libmx.dll and libmex.dll of the stand-in host hold no code of their own: every name they
 * export is forwarded to mexhost.dll (see cmake/KivoMexWindows.cmake). */
typedef int kivomex_host_forwarder_only;
