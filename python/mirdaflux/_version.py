# The package's version: the version of the library it is made for. The
# build's configure step writes the project version here.
__version__ = "0.1.0"
