"""A stub of the coqui TTS package for tests: see ../../README.md."""
