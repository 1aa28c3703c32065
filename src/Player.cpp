// The player facade. No playlist exists yet, so the player is always idle.

#include "Player.h"

Player Player::INSTANCE;

Player::Player() {
}

Player::~Player() {
}

void Player::Init() {
}

int Player::GetStatus() {
    return 0;
}

int Player::IsPlaying() {
    return 0;
}

int Player::Process() {
    return 0;
}

int Player::Cleanup() {
    return 1;
}

void Player::ProcessMedia() {
}

int Player::GetScheduleEntry() {
    return -1;
}

bool Player::WasScheduled() {
    return false;
}

std::string Player::GetPlaylistName() {
    return "";
}

int Player::GetPosition() {
    return 0;
}
