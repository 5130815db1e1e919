# The package's version: the version of the library it is made for. A test
# compares it with the library's own version in the source tree.
__version__ = "0.1.0"
