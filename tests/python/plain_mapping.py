# A read-only mapping that is not a dict, for the cases where any mapping
# stands for a record: conversion must go through the mapping protocol, not
# through the dict type.
import collections.abc


class Mapping(collections.abc.Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)
