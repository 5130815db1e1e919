# The package's version: the version of the library it is made for. The
# build's configure step stops when it differs from the project version.
__version__ = "0.1.0"
