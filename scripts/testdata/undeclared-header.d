src/x.cpp.o: /nonexistent/velotrix/src/x.cpp \
 /usr/include/sodium.h \
 /usr/include/stdio.h
